// Stand-in until the notifications layer lands: it replaces this with the inbox connector.
export function InboxConnector() {
  return null;
}
