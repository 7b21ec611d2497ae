// Build step: the QR code library defines a canvas component beside the SVG
// one the page uses, and its display-name assignment keeps the unused one
// (with its Path2D probe) in the bundle. Marking both definitions pure and
// dropping the assignment lets tree shaking remove them; the SVG component is
// untouched. When the library's text changes, the build warns and keeps it.
const EDITS = [
  ['QRCodeCanvas.displayName = "QRCodeCanvas";', ""],
  ["var QRCodeCanvas = React.forwardRef(", "var QRCodeCanvas = /* @__PURE__ */ React.forwardRef("],
  ["var SUPPORTS_PATH2D = function() {", "var SUPPORTS_PATH2D = /* @__PURE__ */ function() {"],
];

export function unusedQrCanvas() {
  return {
    name: "unused-qr-canvas",
    apply: "build",
    transform(code, id) {
      if (!id.includes("/node_modules/qrcode.react/")) {
        return null;
      }
      if (!EDITS.every(([from]) => code.includes(from))) {
        this.warn("qrcode.react changed: its unused canvas component stays in the bundle");
        return null;
      }
      return { code: EDITS.reduce((text, [from, to]) => text.replace(from, to), code), map: null };
    },
  };
}
