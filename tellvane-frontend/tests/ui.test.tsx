import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { z } from "zod";
import { cleanCodeSearch, cleanEmailConfirmSearch, cleanFriendsSearch } from "../src/app/search";
import { FloatingLanguageMenu, languageMenuStore, ShowLanguageMenu } from "../src/components/LanguageMenu";
import { HideVersionBadge, versionBadgeStore, versionLabel } from "../src/components/VersionBadge";
import { initI18n } from "../src/i18n";
import {
  apiErrorField,
  avatarHue,
  dotSize,
  FormField,
  Input,
  isEditableTarget,
  keyValue,
  ResizeHandle,
  schemaResolver,
  UserAvatar,
} from "../src/ui";

beforeAll(async () => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(navigator, "languages", "get").mockReturnValue(["fr"]);
  await initI18n();
});
afterEach(cleanup);

describe("isEditableTarget", () => {
  it.each([
    ['<input id="t">', true],
    ['<textarea id="t"></textarea>', true],
    ['<select id="t"></select>', true],
    ['<div contenteditable="true"><b id="t">x</b></div>', true],
    ['<div contenteditable=""><b id="t">x</b></div>', true],
    ['<div contenteditable="plaintext-only"><b id="t">x</b></div>', true],
    ['<div contenteditable="false"><b id="t">x</b></div>', false],
    ['<div role="dialog"><button id="t">x</button></div>', true],
    ['<div role="menu"><div id="t">x</div></div>', true],
    ['<button id="t">x</button>', false],
  ])("%s -> %s", (html, expected) => {
    document.body.innerHTML = html;
    expect(isEditableTarget(document.getElementById("t"))).toBe(expected);
  });
  it("is false for no element", () => {
    expect(isEditableTarget(null)).toBe(false);
  });
});

describe("ResizeHandle", () => {
  it.each([
    ["ArrowLeft", false, 316],
    ["ArrowLeft", true, 364],
    ["ArrowRight", false, 284],
    ["End", false, 400],
    ["Home", false, 200],
    ["Tab", false, null],
  ])("edge left, 300 in [200, 400]: %s shift=%s -> %s", (key, shift, expected) => {
    expect(keyValue(key, shift, "left", 300, 200, 400)).toBe(expected);
  });
  it("clamps at the bounds and maps the arrows per edge", () => {
    expect(keyValue("ArrowLeft", true, "left", 364, 200, 400)).toBe(400);
    expect(keyValue("ArrowRight", false, "right", 300, 200, 400)).toBe(316);
    expect(keyValue("ArrowUp", false, "top", 300, 200, 400)).toBe(316);
    expect(keyValue("ArrowDown", false, "top", 300, 200, 400)).toBe(284);
  });

  function Harness({ onCommit }: { onCommit: (v: number) => void }) {
    const [value, setValue] = useState(300);
    return (
      <div style={{ position: "relative" }}>
        <ResizeHandle value={value} min={200} max={400} initial={256} edge="left" label="l" onChange={setValue} onCommit={onCommit} />
        <output>{value}</output>
      </div>
    );
  }

  it("commits on keys and double click; a right press starts no drag", () => {
    const onCommit = vi.fn();
    const { getByRole, container } = render(<Harness onCommit={onCommit} />);
    const handle = getByRole("separator");
    fireEvent.keyDown(handle, { key: "ArrowLeft" });
    expect(container.querySelector("output")!.textContent).toBe("316");
    fireEvent.doubleClick(handle);
    expect(onCommit.mock.calls.map((c) => c[0])).toEqual([316, 256]);
    fireEvent.pointerDown(handle, { button: 2, clientX: 10 });
    expect(document.documentElement.style.cursor).toBe("");
  });

  it("a drag ended by a pointer cancel restores the cursor and commits once", () => {
    const onCommit = vi.fn();
    const { getByRole, container } = render(<Harness onCommit={onCommit} />);
    const handle = getByRole("separator");
    handle.setPointerCapture = () => {};
    handle.releasePointerCapture = () => {};
    fireEvent.pointerDown(handle, { button: 0, clientX: 100, pointerId: 1 });
    expect(document.documentElement.style.cursor).toBe("col-resize");
    fireEvent.pointerMove(handle, { clientX: 60, pointerId: 1 });
    fireEvent.pointerMove(handle, { clientX: 40.4, pointerId: 1 });
    expect(container.querySelector("output")!.textContent).toBe("360");
    fireEvent.pointerCancel(handle, { pointerId: 1 });
    expect(document.documentElement.style.cursor).toBe("");
    expect(onCommit.mock.calls).toEqual([[360]]);
  });

  it("is marked while a drag lasts, also a press that never moves", () => {
    const { getByRole } = render(<Harness onCommit={() => {}} />);
    const handle = getByRole("separator");
    handle.setPointerCapture = () => {};
    handle.releasePointerCapture = () => {};
    fireEvent.pointerDown(handle, { button: 0, clientX: 100, pointerId: 1 });
    expect(handle.hasAttribute("data-dragging")).toBe(true);
    fireEvent.pointerMove(handle, { clientX: 60, pointerId: 1 });
    fireEvent.pointerUp(handle, { pointerId: 1 });
    expect(handle.hasAttribute("data-dragging")).toBe(false);
    fireEvent.pointerDown(handle, { button: 0, clientX: 100, pointerId: 1 });
    expect(handle.hasAttribute("data-dragging")).toBe(true);
    fireEvent.pointerUp(handle, { pointerId: 1 });
    expect(handle.hasAttribute("data-dragging")).toBe(false);
  });
});

describe("UserAvatar", () => {
  it("hashes ids to a stable hue", () => {
    expect(avatarHue("")).toBe(0);
    expect(avatarHue("a")).toBe(97);
    expect(avatarHue("ab")).toBe((97 * 31 + 98) % 360);
    expect(avatarHue("user-1")).toBe(avatarHue("user-1"));
  });
  it("sizes the dot within 8 to 18 px", () => {
    expect([10, 32, 40, 100].map(dotSize)).toEqual([8, 11, 14, 18]);
  });
  it("shows ? for an empty name and the initial after a broken image", () => {
    const { container, rerender } = render(<UserAvatar id="u" name="  " />);
    expect(container.textContent).toBe("?");
    rerender(<UserAvatar id="u" name="ana" url="http://127.0.0.1:9/x.png" />);
    fireEvent.error(container.querySelector("img")!);
    expect(container.textContent).toBe("A");
    rerender(<UserAvatar id="u" name="ana" url="http://127.0.0.1:9/y.png" />);
    expect(container.querySelector("img")).not.toBeNull();
  });
});

describe("forms", () => {
  it("FormField marks the control invalid and shows equal errors once", () => {
    const { container } = render(
      <FormField label="Nome" error={["curto", "curto"]}>
        <Input />
      </FormField>,
    );
    const input = container.querySelector("input")!;
    expect(input.getAttribute("aria-invalid")).toBe("true");
    expect(container.querySelector("label")!.htmlFor).toBe(input.id);
    expect(container.querySelector('[role="alert"]')!.textContent).toBe("curto");
  });

  it("schemaResolver gives the first issue per field, root for an empty path", async () => {
    const schema = z
      .object({
        name: z
          .string()
          .min(3, "curto")
          .regex(/^[a-z]+$/, "letras"),
        age: z.number(),
      })
      .refine((v) => v.name !== "adm", { message: "reservado" });
    const resolver = schemaResolver(schema);
    const run = (values: unknown) => (resolver as (v: unknown, c: unknown, o: unknown) => Promise<unknown>)(values, undefined, {});
    expect(await run({ name: "a1", age: 1 })).toEqual({ values: {}, errors: { name: { type: "too_small", message: "curto" } } });
    expect(await run({ name: "adm", age: 1 })).toEqual({ values: {}, errors: { root: { type: "custom", message: "reservado" } } });
    expect(await run({ name: "abc", age: 2 })).toEqual({ values: { name: "abc", age: 2 }, errors: {} });
  });

  it("apiErrorField maps API error codes and sends everything else to root", () => {
    const apiError = Object.assign(new Error("x"), { name: "ApiError", code: "username_taken", status: 409 });
    expect(apiErrorField(apiError, { username_taken: "username" })).toBe("username");
    expect(apiErrorField(apiError, {})).toBe("root");
    expect(apiErrorField(new Error("x"), { x: "y" })).toBe("root");
  });
});

describe("version badge and language menu counters", () => {
  it.each([
    ["1.4.2-build.58", "stable", "v1.4.2"],
    ["1.4.2-build.58", "beta", "v1.4.2-build.58"],
    ["?", "stable", "v?"],
  ])("%s on %s -> %s", (version, channel, label) => {
    expect(versionLabel(version, channel)).toBe(label);
  });

  it("keeps the floating menu while any requester is mounted", () => {
    const { rerender, container } = render(
      <>
        <ShowLanguageMenu />
        <ShowLanguageMenu />
        <FloatingLanguageMenu />
      </>,
    );
    expect(languageMenuStore.getState().wanted).toBe(2);
    expect(container.querySelector("[data-language-menu]")).not.toBeNull();
    rerender(
      <>
        <ShowLanguageMenu />
        <FloatingLanguageMenu />
      </>,
    );
    expect(container.querySelector("[data-language-menu]")).not.toBeNull();
    rerender(<FloatingLanguageMenu />);
    expect(languageMenuStore.getState().wanted).toBe(0);
    expect(container.querySelector("[data-language-menu]")).toBeNull();
  });

  it("counts HideVersionBadge mounts", () => {
    const { unmount } = render(<HideVersionBadge />);
    expect(versionBadgeStore.getState().hiding).toBe(1);
    act(() => unmount());
    expect(versionBadgeStore.getState().hiding).toBe(0);
  });
});

describe("route search cleaning", () => {
  it("drops values that fail their test", () => {
    expect(cleanFriendsSearch({ aba: "xyz" })).toEqual({ aba: undefined });
    expect(cleanFriendsSearch({ aba: "todos", other: 1 })).toEqual({ aba: "todos" });
    expect(cleanEmailConfirmSearch({ type: "other", result: "confirmed" })).toEqual({
      token_hash: undefined,
      type: undefined,
      result: "confirmed",
    });
    expect(cleanCodeSearch({ code: 123 })).toEqual({ code: undefined });
    expect(cleanCodeSearch({ code: "ABC123" })).toEqual({ code: "ABC123" });
  });
});
