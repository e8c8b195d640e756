// People: the person card and menu, their actions, the relationship confirmation and the role pill.
export { RoleBadge, isBadgeRole, type BadgeRole, type RoleBadgeProps } from "./RoleBadge";
export { memberStaleTime, usePersonRelation, type PersonPlace, type PersonRecord, type Relation } from "./relation";
export { addFriendErrorText, usePersonActions, type PersonAction, type PersonTarget, type PersonWatch } from "./actions";
export { RelationshipConfirmDialog, usePersonDialogs, type ConfirmRequest, type PersonDialogs } from "./dialogs";
export { PersonContextMenu, PersonMenuItems, type PersonContextMenuProps, type PersonMenuProps } from "./PersonContextMenu";
export { PersonActionsRow, PersonCard, PersonCommunityRow, type PersonActionsRowProps, type PersonCardProps } from "./PersonCard";
export { PersonPopover, type PersonPopoverProps } from "./PersonPopover";
