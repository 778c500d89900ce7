import { render, screen } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { describe, expect, it } from "vitest";
import { FakeShell } from "../test/fake-shell";
import { routes } from "./routes";

function renderAt(path: string) {
  const router = createMemoryRouter(routes, { initialEntries: [path] });
  render(<RouterProvider router={router} />);
  return router;
}

describe("routes", () => {
  it("sends an unknown path to / and its page", async () => {
    new FakeShell()
      .on("get_auth_state", { loggedIn: true, isInitialLogin: false })
      .on("plugin:app|version", "3.11.22005");
    const router = renderAt("/settings");
    expect(await screen.findByText("Bravik Print Helper connected")).toBeTruthy();
    expect(router.state.location.pathname).toBe("/");
  });

  it.each([
    ["/update", "There’s a new update available!"],
    ["/development-menu", "Authentication Url"],
    ["/failed-auto-login", "Having trouble logging in?"],
  ])("loads the page of %s from its chunk", async (path, text) => {
    new FakeShell().on("plugin:updater|check", null).on("get_current_client_settings", {}).on("get_login_url", "");
    renderAt(path);
    expect(await screen.findByText(text)).toBeTruthy();
  });
});
