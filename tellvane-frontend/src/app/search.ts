// Search cleaning of the route modules: keys that fail their test are dropped.
export type Search = Record<string, unknown>;

// Every search value of the app is text: read as it stands (the first of a repeated key), so a
// code or token made only of digits, or reading "true", stays the text it is; and written
// without quotes around it.
export const searchOptions = {
  parseSearch(searchStr: string): Search {
    const out: Search = {};
    for (const [key, value] of new URLSearchParams(searchStr.startsWith("?") ? searchStr.slice(1) : searchStr)) {
      if (!(key in out)) out[key] = value;
    }
    return out;
  },
  stringifySearch(search: Search): string {
    const params = new URLSearchParams();
    for (const [key, value] of Object.entries(search)) {
      if (value !== undefined) params.set(key, typeof value === "string" ? value : JSON.stringify(value));
    }
    const text = params.toString();
    return text ? `?${text}` : "";
  },
};

export const FRIEND_TABS = ["online", "todos", "pendentes", "bloqueados", "adicionar"] as const;
export type FriendTab = (typeof FRIEND_TABS)[number];

const isText = (v: unknown): v is string => typeof v === "string";
const oneOf =
  <T extends string>(values: readonly T[]) =>
  (v: unknown): v is T =>
    typeof v === "string" && (values as readonly string[]).includes(v);

function keep<T extends Record<string, unknown>>(search: Search, tests: { [K in keyof T]: (v: unknown) => boolean }): T {
  // A failing key is returned as undefined: the router merges a route's cleaned search over
  // the address's raw search, so leaving the key out would let the raw value through.
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(tests)) {
    out[key] = tests[key](search[key]) ? search[key] : undefined;
  }
  return out as T;
}

export const cleanCodeSearch = (search: Search) => keep<{ code?: string }>(search, { code: isText });

export const cleanFriendsSearch = (search: Search) => keep<{ aba?: FriendTab }>(search, { aba: oneOf(FRIEND_TABS) });

export const cleanEmailConfirmSearch = (search: Search) =>
  keep<{ token_hash?: string; type?: "signup" | "email_change"; result?: "confirmed" | "pending" | "invalid" }>(search, {
    token_hash: isText,
    type: oneOf(["signup", "email_change"] as const),
    result: oneOf(["confirmed", "pending", "invalid"] as const),
  });

export const cleanResetSearch = (search: Search) => keep<{ token_hash?: string }>(search, { token_hash: isText });
