// A search of the page's presses: the root over a scripted native side, and
// every enabled button or check box it shows pressed in turn, each on a page
// of its own, with the native side held. What the press asked of it (in the
// press's own async context, so a panel's read as it mounts is not counted)
// makes it a press that waits, pressed once more while the services do not
// answer; one that asked nothing only moves the page, to a view whose new
// controls are searched in turn.
import { act, cleanup, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import AppRoot from "../AppRoot";
import { SERVICE_UNANSWERED_LEAD } from "../display";
import { PRESS_UNANSWERED, SERVICES_WAITING } from "../guardedCalls";
import { STATUS_UNANSWERED_NOTICE } from "../model";
import { heldNative, type NativeScript } from "./heldNative";
import { withinPress } from "./pressContext.mjs";

const settle = async () => {
  for (let round = 0; round < 4; round += 1) {
    await act(() => vi.advanceTimersByTimeAsync(0));
  }
};
const pass = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const waitingLines = () => screen.queryAllByText(SERVICES_WAITING).length;

// Where a control stands, by its section's name: a button of one name in two
// sections is two presses.
function placeOf(control: Element): string {
  const holder = control.closest("section, nav, article, .view-notice, header, main");
  if (!holder) {
    return "page";
  }
  if (holder.classList.contains("view-notice")) {
    return holder.querySelector("p")?.textContent ?? "notice";
  }
  const labelledBy = holder.getAttribute("aria-labelledby");
  return (
    holder.getAttribute("aria-label") ??
    (labelledBy ? document.getElementById(labelledBy)?.textContent : null) ??
    holder.querySelector("h1, h2, h3")?.textContent ??
    holder.tagName
  );
}

function nameOf(control: Element): string {
  return (control.getAttribute("aria-label") ?? control.closest("label")?.textContent ?? control.textContent ?? "").trim();
}

// The enabled controls shown, by place and name.
function controls(): Map<string, HTMLElement> {
  const found = new Map<string, HTMLElement>();
  for (const control of document.querySelectorAll<HTMLElement>("button, input[type=checkbox]")) {
    const key = `${placeOf(control)} › ${nameOf(control)}`;
    if (!(control as HTMLButtonElement).disabled && !found.has(key)) {
      found.set(key, control);
    }
  }
  return found;
}

// A fresh page over `script`, brought along `path` with every press answered.
async function open(script: NativeScript, path: string[]) {
  cleanup();
  sessionStorage.clear();
  const native = heldNative(script);
  render(<AppRoot />);
  await settle();
  for (const key of path) {
    const control = controls().get(key);
    if (!control) {
      throw new Error(`the way to this view is gone at ${key}`);
    }
    act(() => control.click());
    await settle();
  }
  return native;
}

let presses = 0;

// Presses `key` where `path` leads, with the native side held. A press that
// asks it something must say that it waits after two seconds (not before)
// and stop once answered.
async function pressHeld(script: NativeScript, path: string[], key: string) {
  const native = await open(script, path);
  native.hold();
  const press = `press ${++presses}`;
  const control = controls().get(key)!;
  act(() => withinPress(press, () => control.click()));
  await settle();
  const asked = native.calls.filter((call) => call.press === press).map((call) => call.command);
  let wrong = "";
  if (asked.length > 0) {
    await pass(1_900);
    const early = waitingLines();
    await pass(200);
    const late = waitingLines();
    native.answer();
    await settle();
    const answered = waitingLines();
    if (early !== 0 || late !== 1 || answered !== 0) {
      wrong = `${key} (asks ${asked[0]}): says it waits ${early} time(s) at 1.9 s, ${late} at 2.1 s, ${answered} once answered`;
    }
  } else {
    native.answer();
    await settle();
  }
  return { waits: asked.length > 0, wrong, after: [...controls().keys()] };
}

// What the services answer when they do not: the native side's lead before
// the transport's own words, which the page must never show as they are.
const UNANSWERED_TEXT = "actor-hub request failed: Timeout was reached";
const pageSays = (text: string) => (document.body.textContent ?? "").includes(text);

// Presses `key` again, the services not answering what it asks: the page says
// so in its own words (its outage notice, and no transport text), and once
// they answer its own reads again, nothing of the outage stays.
async function pressUnanswered(script: NativeScript, path: string[], key: string) {
  const native = await open(script, path);
  native.hold();
  act(() => controls().get(key)!.click());
  await settle();
  native.stop(new Error(`${SERVICE_UNANSWERED_LEAD}${UNANSWERED_TEXT}`));
  await pass(15_000);
  const wrong: string[] = [];
  if (!pageSays(STATUS_UNANSWERED_NOTICE)) {
    wrong.push("no outage notice while they do not answer");
  }
  if (pageSays(UNANSWERED_TEXT)) {
    wrong.push("the transport's text shown");
  }
  native.answer();
  await pass(30_000);
  await settle();
  if (pageSays(STATUS_UNANSWERED_NOTICE) || pageSays(PRESS_UNANSWERED)) {
    wrong.push("the outage still said once they answer");
  }
  return wrong.length > 0 ? `${key} unanswered: ${wrong.join(", ")}` : "";
}

export interface SearchResult {
  // The presses that asked the native side something.
  waiting: string[];
  // What was wrong with any of them.
  wrong: string[];
}

// Searches the views reached from a fresh page over `script` by up to `depth`
// presses, pressing each control found once.
export async function searchPresses(script: NativeScript, depth = 3): Promise<SearchResult> {
  await open(script, []);
  const found = new Set(controls().keys());
  const views = [{ path: [] as string[], keys: [...found] }];
  const pressed = new Set<string>();
  const result: SearchResult = { waiting: [], wrong: [] };
  for (let view = views.shift(); view; view = views.shift()) {
    for (const key of view.keys.filter((candidate) => !pressed.has(candidate))) {
      pressed.add(key);
      const { waits, wrong, after } = await pressHeld(script, view.path, key);
      if (waits) {
        result.waiting.push(key);
        const unanswered = await pressUnanswered(script, view.path, key);
        if (unanswered) {
          result.wrong.push(unanswered);
        }
      }
      if (wrong) {
        result.wrong.push(wrong);
      }
      const fresh = after.filter((next) => !found.has(next));
      fresh.forEach((next) => found.add(next));
      if (fresh.length > 0 && view.path.length + 1 < depth) {
        views.push({ path: [...view.path, key], keys: after });
      }
    }
  }
  cleanup();
  return result;
}
