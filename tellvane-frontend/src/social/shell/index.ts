// The application shell and the sidebar pieces other screens reuse.
export * from "./AppShell";
export * from "./HomeNav";
export * from "./pieces";
export * from "./shortcuts";
export * from "./stores";
export * from "./Switcher";
export * from "./totals";
