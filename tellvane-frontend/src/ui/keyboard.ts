const EDITABLE = 'input, textarea, select, [role="dialog"], [role="menu"]';

/**
 * True when a key press on this element belongs to a control: inside an input, text area,
 * select, dialog or menu, or any element whose contenteditable is not "false" (so "",
 * "true" and "plaintext-only" alike).
 */
export function isEditableTarget(target: EventTarget | Element | null | undefined): boolean {
  if (!target || typeof Element === "undefined" || !(target instanceof Element)) return false;
  if (target.closest(EDITABLE)) return true;
  for (let el: Element | null = target; el; el = el.parentElement) {
    const value = el.getAttribute("contenteditable");
    if (value !== null && value.toLowerCase() !== "false") return true;
    if ((el as HTMLElement).isContentEditable) return true;
  }
  return false;
}
