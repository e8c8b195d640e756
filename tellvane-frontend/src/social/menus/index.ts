// Notification, presence and channel menus.
export * from "./ChannelMenu";
export * from "./mute";
export * from "./NotificationsMenu";
export * from "./runWithToast";
export * from "./UserBar";
