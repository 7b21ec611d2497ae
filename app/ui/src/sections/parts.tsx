// Pieces the shell's sections share: the title row, a typed confirmation, a
// request card and the line saying what a press did.

import { type ReactNode, useCallback, useEffect, useId, useState } from "react";
import { passingFailure } from "../display";
import { PRESS_UNANSWERED, useUnanswered } from "../guardedCalls";
import type { Root } from "../model";

export function SectionTitle({
  id,
  eyebrow,
  heading,
  children,
  count,
}: {
  id: string;
  eyebrow?: string;
  heading: string;
  children?: ReactNode;
  count?: number;
}) {
  return (
    <div className="section-title">
      <div>
        {eyebrow ? <p className="eyebrow">{eyebrow}</p> : null}
        <h2 id={id}>{heading}</h2>
        {children ? <p>{children}</p> : null}
      </div>
      {count !== undefined ? <span className="count">{count}</span> : null}
    </div>
  );
}

// A phrase to type, boxed so the sentence's own punctuation around it is not
// taken for part of it.
export function TypedPhrase({ children }: { children: unknown }) {
  return <code className="typed-phrase">{String(children ?? "")}</code>;
}

// What the field holds where it is not the phrase, said beside it: the usual
// slips by name (the sentence's full stop, lower case, a blank at either end),
// anything else plainly. Nothing while the field is empty or exact.
export function phraseDifference(typed: string, phrase: string): string {
  if (typed === "" || phrase === "" || typed === phrase) {
    return "";
  }
  const slips: string[] = [];
  let rest = typed;
  if (/^\s/.test(rest)) {
    slips.push("it has no space at the start");
  }
  if (/\s$/.test(rest)) {
    slips.push("it has no space at the end");
  }
  rest = rest.trim();
  if (rest.endsWith(".") && !phrase.endsWith(".")) {
    slips.push("the full stop at the end is not part of it");
    rest = rest.slice(0, -1).trimEnd();
  }
  if (rest !== phrase && rest.toUpperCase() === phrase.toUpperCase()) {
    slips.push(phrase === phrase.toUpperCase() ? "it is typed in capitals" : "its capital and small letters are as shown");
    rest = phrase;
  }
  if (rest === phrase) {
    return `Not the phrase yet: ${slips.join("; ")}.`;
  }
  if (phrase.startsWith(typed)) {
    return "Not the phrase yet: type the rest of it.";
  }
  return "This differs from the phrase: type it exactly as shown.";
}

// "Type <phrase>" and its field; the phrase is compared exactly by the caller.
export function TypedConfirmation({
  label,
  phrase,
  before = "Type ",
  after = ".",
  value,
  onChange,
  disabled,
}: {
  label: string;
  phrase: unknown;
  before?: ReactNode;
  after?: ReactNode;
  value: string;
  onChange: (value: string) => void;
  disabled?: boolean;
}) {
  const differs = useId();
  const difference = phraseDifference(value, String(phrase ?? ""));
  return (
    <>
      <p>
        {before}
        <TypedPhrase>{phrase}</TypedPhrase>
        {after}
      </p>
      <input
        aria-label={label}
        aria-describedby={difference ? differs : undefined}
        autoComplete="off"
        spellCheck={false}
        value={value}
        disabled={disabled}
        onChange={(event) => onChange(event.target.value)}
      />
      {difference ? (
        <p id={differs} className="phrase-difference" role="status">
          {difference}
        </p>
      ) : null}
    </>
  );
}

// A typed phrase and the one button it guards: the button works only while the
// field is enabled and holds the phrase exactly. `blocked` (a deadline passed,
// the record changed) disables the button alone: the field may hold the
// person's cursor and keystrokes.
export function GuardedButton({
  text,
  kind,
  onClick,
  blocked,
  ...field
}: Parameters<typeof TypedConfirmation>[0] & {
  text: string;
  kind: "approve" | "reject";
  onClick: () => void;
  blocked?: boolean;
}) {
  return (
    <>
      <TypedConfirmation {...field} />
      <button
        type="button"
        className={kind}
        disabled={field.disabled || blocked || field.value !== field.phrase}
        onClick={onClick}
      >
        {text}
      </button>
    </>
  );
}

// A choice of one entry of a list, by its index as text. Each entry shows as
// its word and number, then its label where it has one.
export function NumberedChoice({
  label,
  none,
  word,
  labels,
  value,
  disabled,
  onChange,
}: {
  label: string;
  none: string;
  word: string;
  labels: string[];
  value: string;
  disabled?: boolean;
  onChange: (value: string) => void;
}) {
  return (
    <label>
      {label}
      <select value={value} disabled={disabled} onChange={(event) => onChange(event.target.value)}>
        <option value="">{none}</option>
        {labels.map((text, index) => (
          <option key={index} value={index}>
            {word} {index + 1}
            {text && `: ${text}`}
          </option>
        ))}
      </select>
    </label>
  );
}

// The page's error line where the section `at` set it, beside its press, or
// what is said there of a press the services did not answer.
export function ErrorLineAt({ root, at }: { root: Pick<Root, "state">; at: string }) {
  const { error, errorAt, pressUnanswered } = root.state;
  if (pressUnanswered?.at === at) {
    return <ErrorLine text={pressUnanswered.text} />;
  }
  return errorAt === at ? <ErrorLine text={error} /> : null;
}

// A panel's failure line and success line, each shown only when not empty. A
// failure the services did not answer is said in the page's own words, and
// no more once they answer again.
export function ErrorLine({ text }: { text: string }) {
  const said = useUnanswered(text) ? PRESS_UNANSWERED : passingFailure(text) ? "" : text;
  return said ? (
    <p className="error" role="alert">
      {said}
    </p>
  ) : null;
}

export function StatusLine({ text }: { text: string }) {
  return text ? <p role="status">{text}</p> : null;
}

// How long a line saying what a press did stands while the person stays put.
export const PRESS_LINE_LIFETIME_MS = 30_000;

// The line saying what a press just did, and how to say it: it goes when the
// person moves on (another destination, another press) or after a short while,
// so that it never stands once it has stopped being news.
export function usePressLine({ state, momentNow }: Pick<Root, "state" | "momentNow">) {
  const [line, setLine] = useState<{ text: string; moment: number } | null>(null);
  useEffect(() => {
    if (line === null) {
      return;
    }
    const timer = setTimeout(() => setLine(null), PRESS_LINE_LIFETIME_MS);
    return () => clearTimeout(timer);
  }, [line]);
  const say = useCallback((text: string) => setLine(text ? { text, moment: momentNow() } : null), [momentNow]);
  return [line !== null && line.moment === state.moment ? line.text : "", say] as const;
}

export interface LabelledValue {
  label: string;
  value: ReactNode;
  className?: string;
}

export function Values({ values, className }: { values: LabelledValue[]; className?: string }) {
  return (
    <dl className={className}>
      {values.map((entry) => (
        <div key={entry.label}>
          <dt>{entry.label}</dt>
          <dd className={entry.className}>{entry.value}</dd>
        </div>
      ))}
    </dl>
  );
}

export function RequestCard({
  appName,
  heading,
  risk,
  sentence,
  values,
  actions,
}: {
  appName: unknown;
  heading: ReactNode;
  risk: string;
  sentence: ReactNode;
  values: LabelledValue[];
  actions: ReactNode;
}) {
  return (
    <article>
      <span className="appicon" aria-hidden="true">
        {String(appName ?? "").charAt(0).toUpperCase()}
      </span>
      <div className="details">
        <div className="row">
          <div>
            <p className="eyebrow">{String(appName ?? "")}</p>
            <h3>{heading}</h3>
          </div>
          <span className={`risk ${risk}`}>{risk} risk</span>
        </div>
        <p>{sentence}</p>
        <Values values={values} />
        <div className="actions">{actions}</div>
      </div>
    </article>
  );
}
