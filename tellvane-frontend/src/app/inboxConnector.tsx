// The inbox connector, loaded lazily by the root layout.
export { InboxConnector } from "../notifications/InboxConnector";
