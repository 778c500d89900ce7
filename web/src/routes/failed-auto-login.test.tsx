import { screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { FakeShell } from "../test/fake-shell";
import { renderWithTheme } from "../test/render";
import { FailedAutoLoginPage } from "./failed-auto-login";

describe("FailedAutoLoginPage", () => {
  it("asks for the login URL at once and shows it", async () => {
    const shell = new FakeShell().on("get_login_url", "https://login.example/x\n");
    renderWithTheme(<FailedAutoLoginPage />);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Bravik Print Helper");
    expect(screen.getByAltText("logo")).toBeTruthy();
    expect(await screen.findByText("Copy link")).toBeTruthy();
    expect(shell.callsOf("get_login_url")).toHaveLength(1);
  });

  it("shows only the link when the backend answers an empty text", async () => {
    const shell = new FakeShell().on("get_login_url", "");
    renderWithTheme(<FailedAutoLoginPage />);
    await waitFor(() => expect(shell.callsOf("get_login_url")).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.getByText("Having trouble logging in?")).toBeTruthy();
  });
});
