import { cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { LanguageSelect } from "../src/components/LanguageMenu";
import { ChannelSelect } from "../src/components/VersionBadge";
import { currentLocale, initI18n } from "../src/i18n";
import { setChannelHooks } from "../src/lib/channel";

beforeAll(async () => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(navigator, "languages", "get").mockReturnValue(["fr"]);
  await initI18n();
});
afterEach(() => {
  cleanup();
  window.__TELLVANE_CHANNEL__ = "stable";
  setChannelHooks({ useCanSwitchChannel: () => false });
});

describe("ChannelSelect", () => {
  it("is hidden on stable without permission and shown on beta for everyone", () => {
    const { container, rerender } = render(<ChannelSelect />);
    expect(container.querySelector("select")).toBeNull();
    window.__TELLVANE_CHANNEL__ = "beta";
    rerender(<ChannelSelect key="beta" />);
    expect((container.querySelector("select") as HTMLSelectElement).value).toBe("beta");
  });

  it("asks for a switch and changes nothing itself", () => {
    const requests: unknown[] = [];
    setChannelHooks({ useCanSwitchChannel: () => true, requestChannelSwitch: (r) => requests.push(r) });
    const { container } = render(<ChannelSelect />);
    const select = container.querySelector("select") as HTMLSelectElement;
    expect(select.value).toBe("stable");
    fireEvent.change(select, { target: { value: "beta" } });
    expect(requests).toEqual([{ target: "beta" }]);
    expect(select.value).toBe("stable");
  });
});

describe("LanguageSelect", () => {
  it("lists the languages in order by their own names and switches on change", async () => {
    const { container } = render(<LanguageSelect />);
    const select = container.querySelector("select") as HTMLSelectElement;
    expect([...select.options].map((o) => o.value)).toEqual(["pt-BR", "en", "es", "ja", "ru", "zh-CN"]);
    expect([...select.options].map((o) => o.lang)).toEqual(["pt-BR", "en", "es", "ja", "ru", "zh-CN"]);
    expect(select.options[2].textContent).toBe("Español");
    fireEvent.change(select, { target: { value: "es" } });
    await waitFor(() => expect(currentLocale()).toBe("es"));
    await waitFor(() => expect((container.querySelector("select") as HTMLSelectElement).value).toBe("es"));
  });
});
