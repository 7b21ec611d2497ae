// A link that Corvanthel could not open in a browser, offered to open by hand:
// the gate's sign-in link and the shell's page of the ways to sign in.

import { useEffect, useRef, useState } from "react";
import { copyText } from "./pairingWindow";

export function LinkToCopy({
  link,
  label,
  instruction,
}: {
  link: string;
  // Names the link's field; its button copies "the" link of that name.
  label: string;
  // What to do with the link, after the sentence that no browser opened.
  instruction: string;
}) {
  const [copied, setCopied] = useState<boolean | null>(null);
  // It may come below the press, out of sight of the button just pressed.
  const shown = useRef<HTMLDivElement>(null);
  useEffect(() => {
    shown.current?.scrollIntoView?.({ block: "nearest" });
  }, []);
  return (
    <div className="link-copy" ref={shown}>
      <p role="status">{`Corvanthel could not open a browser. ${instruction}`}</p>
      <input
        aria-label={label}
        readOnly
        spellCheck={false}
        value={link}
        onFocus={(event) => event.currentTarget.select()}
      />
      <button type="button" className="quiet" onClick={() => void copyText(link).then(setCopied)}>
        {`Copy ${label.toLowerCase()}`}
      </button>
      {copied === true ? <span role="status"> Copied.</span> : null}
      {copied === false ? <span role="status"> Select the link above and copy it.</span> : null}
    </div>
  );
}
