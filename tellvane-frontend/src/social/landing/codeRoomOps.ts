// Where the code-room box reaches the media layer's code rooms.
import { writeLog } from "../../lib/log";

export async function createCodeRoom(name: string): Promise<void> {
  writeLog("warn", "Salas por código ainda indisponíveis:", name);
}

export async function joinCodeRoom(name: string, code: string): Promise<void> {
  writeLog("warn", "Salas por código ainda indisponíveis:", name, code);
}
