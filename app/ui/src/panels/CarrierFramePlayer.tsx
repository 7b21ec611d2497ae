// The application's one QR code, and a player that shows a list of carrier
// frames one QR code at a time, rotating on its own, with the whole list as
// copyable text beside it.

import { useEffect, useState } from "react";
import { QRCodeSVG } from "qrcode.react";

export function LantroveQrCode({ value, title }: { value: string; title: string }) {
  return (
    <QRCodeSVG
      className="lantrove-qr"
      value={value}
      size={320}
      level="M"
      marginSize={4}
      bgColor="#ffffff"
      fgColor="#000000"
      title={title}
    />
  );
}

export const FRAME_INTERVAL_MS = 400;

export function CarrierFramePlayer({ label, frames }: { label: string; frames: readonly unknown[] }) {
  const count = frames.length;
  const [index, setIndex] = useState(0);
  const [playing, setPlaying] = useState(count > 1);

  useEffect(() => {
    if (!playing || count < 2) {
      return;
    }
    const timer = setInterval(() => {
      setIndex((previous) => (Math.min(previous, count - 1) + 1) % count);
    }, FRAME_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [count, playing]);

  if (count === 0) {
    return null;
  }
  const position = Math.min(index, count - 1);
  const step = (to: number) => {
    setPlaying(false);
    setIndex(to);
  };
  return (
    <div className="frame-carrier">
      <LantroveQrCode
        value={JSON.stringify(frames[position])}
        title={`${label} ${position + 1} of ${count}`}
      />
      <p>
        Frame {position + 1} of {count}
      </p>
      <div className="actions">
        <button type="button" className="quiet" disabled={position === 0} onClick={() => step(position - 1)}>
          Previous frame
        </button>
        <button type="button" className="quiet" onClick={() => setPlaying(!playing)}>
          {playing ? "Pause frames" : "Play frames"}
        </button>
        <button
          type="button"
          className="quiet"
          disabled={position === count - 1}
          onClick={() => step(position + 1)}
        >
          Next frame
        </button>
        <button
          type="button"
          className="quiet"
          onClick={() => {
            setIndex(0);
            setPlaying(count > 1);
          }}
        >
          Restart
        </button>
      </div>
      <textarea readOnly aria-label={label} value={JSON.stringify(frames)} />
    </div>
  );
}
