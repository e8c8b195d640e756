// Notifications, taskbar badge, sound cues and the inbox connector.
export * from "./prefs";
export * from "./badge";
export * from "./cues";
export * from "./notifier";
