import { fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../../test/fake-shell";
import { renderWithTheme } from "../../test/render";
import { LoginHelper } from "./LoginHelper";

const LINK = "Having trouble logging in?";
const URL_TEXT = "https://login.example/authorize?client=helper&state=abc";

function stubClipboard(writeText: (text: string) => Promise<void>) {
  Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
}

afterEach(() => {
  Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
});

describe("LoginHelper", () => {
  it("starts as the link and asks for nothing", () => {
    const shell = new FakeShell();
    renderWithTheme(<LoginHelper />);
    expect(screen.getByText(LINK)).toBeTruthy();
    expect(shell.calls).toHaveLength(0);
  });

  it("fetches the URL on a press, shows the box, copies and closes", async () => {
    const shell = new FakeShell().on("get_login_url", URL_TEXT);
    const writeText = vi.fn(async () => {});
    stubClipboard(writeText);
    renderWithTheme(<LoginHelper />);

    fireEvent.click(screen.getByText(LINK));
    expect(await screen.findByText(URL_TEXT)).toBeTruthy();
    expect(screen.getByText("Unable to login? Paste the link below into your browser")).toBeTruthy();
    expect(screen.queryByText(LINK)).toBeNull();

    fireEvent.click(screen.getByText("Copy link"));
    expect(await screen.findByText("Copied!")).toBeTruthy();
    expect(writeText).toHaveBeenCalledWith(URL_TEXT);

    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.getByText(LINK)).toBeTruthy();

    // Fetching again shows the box afresh: never "Copied!".
    fireEvent.click(screen.getByText(LINK));
    expect(await screen.findByText("Copy link")).toBeTruthy();
    expect(screen.queryByText("Copied!")).toBeNull();
    expect(shell.callsOf("get_login_url")).toHaveLength(2);
  });

  it("keeps Copy link when the clipboard refuses", async () => {
    new FakeShell().on("get_login_url", URL_TEXT);
    stubClipboard(async () => {
      throw new Error("denied");
    });
    renderWithTheme(<LoginHelper />);
    fireEvent.click(screen.getByText(LINK));
    fireEvent.click(await screen.findByText("Copy link"));
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.getByText("Copy link")).toBeTruthy();
  });

  it.each([
    ["an empty text", ""],
    ["null", null],
  ])("stays a link when the answer is %s", async (_name, answer) => {
    const shell = new FakeShell().on("get_login_url", answer);
    renderWithTheme(<LoginHelper />);
    fireEvent.click(screen.getByText(LINK));
    await waitFor(() => expect(shell.callsOf("get_login_url")).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.getByText(LINK)).toBeTruthy();
  });

  it("stays a link when the call rejects", async () => {
    const shell = new FakeShell().reject("get_login_url", "error sending request");
    renderWithTheme(<LoginHelper />);
    fireEvent.click(screen.getByText(LINK));
    await waitFor(() => expect(shell.callsOf("get_login_url")).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.getByText(LINK)).toBeTruthy();
  });

  it("fetches once at once with getLinkOnLoad", async () => {
    const shell = new FakeShell().on("get_login_url", URL_TEXT);
    renderWithTheme(<LoginHelper getLinkOnLoad />);
    expect(await screen.findByText(URL_TEXT)).toBeTruthy();
    expect(shell.callsOf("get_login_url")).toHaveLength(1);
  });
});
