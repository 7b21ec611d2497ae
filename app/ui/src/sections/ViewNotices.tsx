// What reaches the page without a press of its own (a link, a later launch,
// the page's reload) is said at the top of the view, wherever the person has
// scrolled: a line that names it, leads to it and can be dismissed.

import { useEffect, useLayoutEffect, useRef } from "react";

export interface ViewNotice {
  // One notice per key: a newer one of the same key replaces it.
  key: string;
  text: string;
  tone: "status" | "alert";
  // The id of the element the notice leads to, and its button's text. A
  // notice whose element is already in view when it shows is dropped: the
  // person sees the thing itself.
  target?: string;
  show?: string;
}

// The list with `notice` in place of any of its key.
export function placed(notices: readonly ViewNotice[], notice: ViewNotice): ViewNotice[] {
  return [...notices.filter((other) => other.key !== notice.key), notice];
}

export function withdrawn(notices: readonly ViewNotice[], key: string): ViewNotice[] {
  return notices.filter((notice) => notice.key !== key);
}

// Its start is on screen: the person sees it, even where it is taller than
// the view.
function inView(element: Element | null): boolean {
  if (!element) {
    return false;
  }
  const box = element.getBoundingClientRect();
  return box.top >= 0 && box.top < window.innerHeight;
}

function Notice({ notice, onDismiss }: { notice: ViewNotice; onDismiss: () => void }) {
  const target = () => (notice.target ? document.getElementById(notice.target) : null);
  // Before the first paint, so a notice about something in sight never shows.
  useLayoutEffect(() => {
    if (notice.target && inView(target())) {
      onDismiss();
    }
  }, []);
  // Once the person reaches it, or it lands in sight after the notice's own
  // paint, the notice has done its work and would only stand over it.
  useEffect(() => {
    if (!notice.target) {
      return;
    }
    const check = () => {
      if (inView(target())) {
        onDismiss();
      }
    };
    const frame = requestAnimationFrame(check);
    window.addEventListener("scroll", check, { capture: true, passive: true });
    window.addEventListener("resize", check);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("scroll", check, { capture: true });
      window.removeEventListener("resize", check);
    };
  }, []);
  const show = () => {
    const element = target();
    element?.scrollIntoView({ block: "center" });
    element?.focus({ preventScroll: true });
    onDismiss();
  };
  return (
    <div className={`view-notice ${notice.tone}`}>
      <p role={notice.tone} className={notice.tone === "alert" ? "error" : undefined}>
        {notice.text}
      </p>
      {notice.target && notice.show ? (
        <button type="button" className="approve" onClick={show}>
          {notice.show}
        </button>
      ) : null}
      <button type="button" className="quiet" onClick={onDismiss}>
        Dismiss
      </button>
    </div>
  );
}

// The notices, pinned to the top of the view over the page's column.
export function ViewNotices({
  notices,
  onDismiss,
}: {
  notices: readonly ViewNotice[];
  onDismiss: (key: string) => void;
}) {
  const stack = useRef<HTMLDivElement>(null);
  // While notices stand over the top of the view, whatever is scrolled into
  // view (by a link, a focus or a press on something half hidden) lands below
  // them rather than under them.
  useLayoutEffect(() => {
    const root = document.documentElement;
    const height = stack.current?.getBoundingClientRect().height ?? 0;
    root.style.scrollPaddingTop = height > 0 ? `${Math.ceil(height) + 16}px` : "";
    return () => {
      root.style.scrollPaddingTop = "";
    };
  });
  if (notices.length === 0) {
    return null;
  }
  return (
    <div className="view-notices">
      <div ref={stack}>
        {notices.map((notice) => (
          <Notice key={`${notice.key} ${notice.text}`} notice={notice} onDismiss={() => onDismiss(notice.key)} />
        ))}
      </div>
    </div>
  );
}
