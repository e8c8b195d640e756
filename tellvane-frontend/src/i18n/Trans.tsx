// Renders a catalog text with inline <b> and <link> tags. The template is split into tag
// segments before any value is inserted, and values are inserted as text only, so a value
// such as a display name can never become an element.
import { cloneElement, Fragment, isValidElement, type ReactElement, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

export type TransComponents = { b?: ReactElement; link?: ReactElement };

type Token =
  | { kind: "text"; text: string }
  | { kind: "value"; name: string }
  | { kind: "open"; tag: "b" | "link" }
  | { kind: "close"; tag: "b" | "link" };

const TOKEN = /<(\/?)(b|link)>|\{\{\s*([A-Za-z0-9_]+)\s*\}\}/g;

export function tokenize(template: string): Token[] {
  const tokens: Token[] = [];
  let last = 0;
  for (const m of template.matchAll(TOKEN)) {
    const at = m.index ?? 0;
    if (at > last) tokens.push({ kind: "text", text: template.slice(last, at) });
    if (m[3] !== undefined) tokens.push({ kind: "value", name: m[3] });
    else tokens.push({ kind: m[1] ? "close" : "open", tag: m[2] as "b" | "link" });
    last = at + m[0].length;
  }
  if (last < template.length) tokens.push({ kind: "text", text: template.slice(last) });
  return tokens;
}

function valueText(value: unknown): string {
  if (value === undefined || value === null) return "";
  return String(value);
}

/** Builds React nodes from a template; values are always text children. */
export function renderTemplate(template: string, values: Record<string, unknown> = {}, components: TransComponents = {}): ReactNode[] {
  const tokens = tokenize(template);
  let i = 0;
  let key = 0;
  const build = (until: "b" | "link" | null): ReactNode[] => {
    const out: ReactNode[] = [];
    while (i < tokens.length) {
      const token = tokens[i++];
      if (token.kind === "text") out.push(token.text);
      else if (token.kind === "value") out.push(valueText(values[token.name]));
      else if (token.kind === "close") {
        if (token.tag === until) return out;
        // a stray closing tag is shown as it was written
        out.push(`</${token.tag}>`);
      } else {
        const children = build(token.tag);
        const given = components[token.tag];
        const element =
          given && isValidElement(given) ? (
            cloneElement(given as ReactElement<{ children?: ReactNode }>, { key: key++ }, ...children)
          ) : token.tag === "b" ? (
            <b key={key++}>{children}</b>
          ) : (
            <Fragment key={key++}>{children}</Fragment>
          );
        out.push(element);
      }
    }
    return out;
  };
  return build(null);
}

export interface TransProps {
  i18nKey: string;
  values?: Record<string, unknown>;
  components?: TransComponents;
}

export function Trans({ i18nKey, values, components }: TransProps) {
  const { t } = useTranslation();
  const options: Record<string, unknown> = { skipInterpolation: true };
  if (values && "count" in values) options.count = values.count;
  const template = t(i18nKey, options) as string;
  return <>{renderTemplate(template, values, components)}</>;
}
