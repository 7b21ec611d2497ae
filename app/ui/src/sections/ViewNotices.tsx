// What reaches the page without a press of its own (a link, a later launch,
// the page's reload) is said at the top of the view, wherever the person has
// scrolled: a line that names it, leads to it and can be dismissed.

import { useLayoutEffect } from "react";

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

function inView(element: Element | null): boolean {
  if (!element) {
    return false;
  }
  const box = element.getBoundingClientRect();
  return box.top >= 0 && box.bottom <= window.innerHeight;
}

function Notice({ notice, onDismiss }: { notice: ViewNotice; onDismiss: () => void }) {
  const target = () => (notice.target ? document.getElementById(notice.target) : null);
  // Before the first paint, so a notice about something in sight never shows.
  useLayoutEffect(() => {
    if (notice.target && inView(target())) {
      onDismiss();
    }
    // Only when it first shows: later scrolling is the person's own.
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
  if (notices.length === 0) {
    return null;
  }
  return (
    <div className="view-notices">
      <div>
        {notices.map((notice) => (
          <Notice key={`${notice.key} ${notice.text}`} notice={notice} onDismiss={() => onDismiss(notice.key)} />
        ))}
      </div>
    </div>
  );
}
