import { errorText } from "../../lib/api";
import { showToast } from "../../lib/appStore";
import { writeLog } from "../../lib/log";

/**
 * Runs a menu action: on success the text as an information toast, on failure a warning in
 * the log and the error's text as an error toast. Resolves to whether it succeeded.
 */
export async function runWithToast(action: () => Promise<unknown>, success: string, logText: string): Promise<boolean> {
  try {
    await action();
  } catch (error) {
    writeLog("warn", logText, error);
    showToast(errorText(error), "error");
    return false;
  }
  showToast(success, "info");
  return true;
}
