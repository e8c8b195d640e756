// Member moderation: the panel, its rules and the moderation calls and queries.
export * from "./api";
export * from "./rules";
export { MemberModerationPanel, type MemberModerationPanelProps } from "./MemberModerationPanel";
