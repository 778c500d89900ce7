import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../test/fake-shell";
import { routes } from "./routes";
import { LAST_RELOAD_KEY, page } from "./stale-chunk";

// The route modules of the real route tree, each failing to load with `failure.error` while it is set: reading the
// page from the module throws inside the route's `lazy`, where a failed import would.
const failure = vi.hoisted(() => ({ error: undefined as unknown }));
function loadOrFail<T>(value: T): T {
  if (failure.error !== undefined) throw failure.error;
  return value;
}
vi.mock("../routes/update", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../routes/update")>();
  return {
    ...actual,
    get UpdatePage() {
      return loadOrFail(actual.UpdatePage);
    },
  };
});
vi.mock("../routes/development-menu", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../routes/development-menu")>();
  return {
    ...actual,
    get DevelopmentMenuPage() {
      return loadOrFail(actual.DevelopmentMenuPage);
    },
  };
});
vi.mock("../routes/failed-auto-login", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../routes/failed-auto-login")>();
  return {
    ...actual,
    get FailedAutoLoginPage() {
      return loadOrFail(actual.FailedAutoLoginPage);
    },
  };
});

const NOW = 1_700_000_000_000;
// The first import of a route module is transformed on demand, which takes a while on a busy machine.
const LOADED = { timeout: 5000 };
const PROMPT = "A new version is available. Reload to continue.";
// How WebKitGTK rejects the import of a chunk that is gone: the entry page comes back in its place.
const MISSING_CHUNK = new TypeError("'text/html' is not a valid JavaScript MIME type.");

function openRoute(path: string) {
  const router = createMemoryRouter(routes, { initialEntries: [path] });
  return { router, ...render(<RouterProvider router={router} />) };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
  new FakeShell().on("plugin:updater|check", null).on("get_current_client_settings", {}).on("get_login_url", "");
});

afterEach(() => {
  failure.error = undefined;
  vi.useRealTimers();
});

describe.each([
  ["/update", "UpdateRoute", "There’s a new update available!"],
  ["/development-menu", "DevelopmentMenuRoute", "Authentication Url"],
  ["/failed-auto-login", "FailedAutoLoginRoute", "Having trouble logging in?"],
])("the chunk of %s under the root layout", (path, routeId, pageText) => {
  it("that cannot be loaded reloads once, then prompts when it fails again within 30 s", async () => {
    const reload = vi.spyOn(page, "reload").mockImplementation(() => {});
    failure.error = MISSING_CHUNK;

    const first = openRoute(path);
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(1), LOADED);
    expect(first.router.state.errors?.[routeId]).toBe(MISSING_CHUNK);
    expect(first.container.textContent).toBe("");
    expect(sessionStorage.getItem(LAST_RELOAD_KEY)).toBe(String(NOW));
    first.unmount();

    // The reloaded page, 29,999 ms later, meets the same missing chunk.
    vi.setSystemTime(NOW + 29_999);
    openRoute(path);
    expect(await screen.findByText(PROMPT, {}, LOADED)).toBeTruthy();
    expect(reload).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("Something went wrong!")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: /Reload$/ }));
    expect(reload).toHaveBeenCalledTimes(2);
  });

  it("that loads after the reload shows the page", async () => {
    const reload = vi.spyOn(page, "reload").mockImplementation(() => {});
    failure.error = MISSING_CHUNK;
    const first = openRoute(path);
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(1), LOADED);
    first.unmount();

    failure.error = undefined;
    openRoute(path);
    expect(await screen.findByText(pageText, {}, LOADED)).toBeTruthy();
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it("that fails with another error shows the router's error view", async () => {
    const reload = vi.spyOn(page, "reload").mockImplementation(() => {});
    failure.error = new Error("route module failed to start");
    openRoute(path);
    expect(await screen.findByText("Something went wrong!", {}, LOADED)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Show Error" }));
    expect(screen.getByText("route module failed to start")).toBeTruthy();
    expect(reload).not.toHaveBeenCalled();
    expect(sessionStorage.getItem(LAST_RELOAD_KEY)).toBeNull();
  });
});
