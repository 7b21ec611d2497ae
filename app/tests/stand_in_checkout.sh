# Lays out at CHECKOUT what scripts/run-local needs of a checkout: the script,
# the desktop entry, the build's signed bundle (hard-linked: both lie in the
# build tree), the local services and the signing key.
# Usage (sourced): lay_stand_in_checkout SOURCE_DIR BUILD_DIR CHECKOUT
lay_stand_in_checkout() {
  local source_dir="$1" build_dir="$2" checkout="$3"
  mkdir -p "$checkout/scripts" "$checkout/app" "$checkout/build/local-services" "$checkout/build/signing"
  cp "$source_dir/scripts/run-local" "$checkout/scripts/"
  cp "$source_dir/app/corvanthel-desktop-corvanthel.desktop" "$checkout/app/"
  cp -al "$build_dir/Corvanthel.app" "$checkout/build/Corvanthel.app"
  ln -s "$build_dir/local-services/corvanthel-local-services" \
    "$checkout/build/local-services/corvanthel-local-services"
  # The signing tool refuses a key reached through a link.
  chmod 700 "$checkout/build/signing"
  install -m 600 "$build_dir/signing/code-signer.key" "$checkout/build/signing/code-signer.key"
}
