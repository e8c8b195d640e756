import { cleanup, render } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../src/i18n";
import { renderTemplate, Trans, tokenize } from "../src/i18n/Trans";

beforeAll(async () => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(navigator, "languages", "get").mockReturnValue(["fr"]);
  await initI18n();
});
afterEach(cleanup);

describe("tagged texts", () => {
  it("splits tags before values, so values stay text", () => {
    const hostile = "</b><link>x</link><img src=x onerror=alert(1)>";
    const { container } = render(<Trans i18nKey="account.connectedAs" values={{ name: hostile }} />);
    expect(container.textContent).toBe(`Conectado como ${hostile}`);
    const bolds = container.querySelectorAll("b");
    expect(bolds).toHaveLength(1);
    expect(bolds[0].textContent).toBe(hostile);
    expect(container.querySelector("img, a, link")).toBeNull();
  });

  it("renders <link> as the element the caller hands in, with its values as text", () => {
    const { container } = render(
      <Trans
        i18nKey="friends.broadcastingInCommunity"
        values={{ room: "<b>sala</b>", community: "{{room}}" }}
        components={{ link: <a href="/comunidade/1" data-testid="l" /> }}
      />,
    );
    const link = container.querySelector("a")!;
    expect(link.getAttribute("href")).toBe("/comunidade/1");
    expect(link.textContent).toBe("<b>sala</b> · {{room}}");
    expect(container.querySelector("b")).toBeNull();
  });

  it("chooses the plural form by count and fills {{count}}", () => {
    const nodes = renderTemplate("{{count}} <b>{{name}}</b>", { count: 3, name: "Zé" });
    const { container } = render(<>{nodes}</>);
    expect(container.innerHTML).toBe("3 <b>Zé</b>");
  });

  it("shows a stray closing tag literally and tolerates a missing close", () => {
    expect(tokenize("a</b>b").map((t) => t.kind)).toEqual(["text", "close", "text"]);
    const { container } = render(<>{renderTemplate("a</b>b<b>c")}</>);
    expect(container.innerHTML).toBe("a&lt;/b&gt;b<b>c</b>");
  });
});
