// The social data layer: cache keys, query hooks, changes and the inbox cache rules.
export * from "./model";
export * from "./queries";
export * from "./changes";
export * from "./inboxCache";
