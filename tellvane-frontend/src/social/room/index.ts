// Rooms: the room page and its pieces, the community's rooms list and the room editor.
export { RoomPage, RoomUnavailable, type LostStatus, type RoomLink, type RoomPageProps } from "./RoomPage";
export { CommunityRoomPage, type CommunityRoomPageProps } from "./CommunityRoomPage";
export { useShownWhileLost } from "./useShownWhileLost";
export { BroadcastButtons, BroadcastSettingsButton, LeaveRoomButton, ReportButton, useMediaHere, useRoomStatus } from "./RoomHeader";
export { RoomStage, useChatOpen, useRoomUnread, type RoomStageProps } from "./RoomStage";
export { RoomMemberList, WatchToggleRow, type RoomMemberListProps } from "./RoomMemberList";
export { MemberModerationMenu, type MemberModerationMenuProps } from "./MemberModerationMenu";
export { RoomsList, roomsSectionId, type RoomsListProps } from "./RoomsList";
export { RoomPeoplePreview, PREVIEW_HOVER_MS } from "./RoomPeoplePreview";
export { CreateRoomForm, type CreateRoomFormProps } from "./CreateRoomForm";
export { RoomSettings, changedFields, type RoomSettingsProps } from "./RoomSettings";
export { RoomAccess } from "./RoomAccess";
export { RoomFields, roomFormSchema, type RoomFormValues, type RoomVisibility } from "./RoomFields";
export * from "./rules";
