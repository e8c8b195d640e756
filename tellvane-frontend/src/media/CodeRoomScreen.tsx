// Stand-in for the code-room screen until the room screen lands.
export function CodeRoomScreen() {
  return null;
}
