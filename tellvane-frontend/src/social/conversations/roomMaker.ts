// Making a conversation's room at most once. The share button and every message sent before
// the room exists go through `make`: a call while the room is being made shares that run, so
// the messages go out after it in the order they were sent; a failed run is forgotten, so the
// next call tries again.

export interface RoomMaker {
  make: () => Promise<string>;
  running: () => boolean;
}

export function createRoomMaker(makeRoom: () => Promise<string>): RoomMaker {
  let run: Promise<string> | null = null;
  let settled = false;
  return {
    make() {
      if (run) return run;
      settled = false;
      // the executor runs at once, and a first step that throws rejects like a failed request
      const current = new Promise<string>((resolve) => resolve(makeRoom())).then(
        (roomId) => {
          settled = true;
          return roomId;
        },
        (error: unknown) => {
          if (run === current) run = null;
          throw error;
        },
      );
      run = current;
      return current;
    },
    running: () => run !== null && !settled,
  };
}
