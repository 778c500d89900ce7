import { ThemeProvider } from "@emotion/react";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { theme } from "../shared/theme/theme";
import {
  isChunkLoadError,
  LAST_RELOAD_KEY,
  page,
  reloadForStaleChunk,
  RELOAD_GUARD_MS,
  withStaleChunkRecovery,
} from "./stale-chunk";

const NOW = 1_700_000_000_000;

function chained(depth: number, message: string): Error {
  // `depth` is the position of the matching message in the chain, the thrown error being 1.
  let error = new Error(message);
  for (let i = depth - 1; i >= 1; i--) error = new Error(`wrapper ${i}`, { cause: error });
  return error;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("isChunkLoadError", () => {
  it.each([
    ["Failed to fetch dynamically imported module: app://localhost/assets/update-x.js", true],
    ["Importing a module script failed.", true],
    ["error loading dynamically imported module", true],
    ["Unable to preload CSS for /assets/x.css", true],
    ["'text/html' is not a valid JavaScript MIME type.", true],
    ["Cannot read properties of undefined", false],
  ])("%s -> %s", (message, expected) => {
    expect(isChunkLoadError(new TypeError(message))).toBe(expected);
  });

  it("looks five errors deep along the causes, not six", () => {
    expect(isChunkLoadError(chained(5, "Importing a module script failed."))).toBe(true);
    expect(isChunkLoadError(chained(6, "Importing a module script failed."))).toBe(false);
  });

  it("stops at a cause that is not an error object", () => {
    const error = new Error("outer", { cause: { message: "Importing a module script failed." } });
    expect(isChunkLoadError(error)).toBe(false);
    expect(isChunkLoadError("Importing a module script failed.")).toBe(false);
  });
});

describe("reloadForStaleChunk", () => {
  it.each([
    ["no earlier reload", null, true],
    ["one 29,999 ms ago", String(NOW - (RELOAD_GUARD_MS - 1)), false],
    ["one 30,000 ms ago", String(NOW - RELOAD_GUARD_MS), true],
    ["a stored value that is not a number", "yesterday", true],
    ["a stored zero", "0", true],
  ])("with %s", (_name, stored, reloads) => {
    const reload = vi.spyOn(page, "reload").mockImplementation(() => {});
    if (stored !== null) sessionStorage.setItem(LAST_RELOAD_KEY, stored);
    expect(reloadForStaleChunk()).toBe(reloads);
    expect(reload).toHaveBeenCalledTimes(reloads ? 1 : 0);
    expect(sessionStorage.getItem(LAST_RELOAD_KEY)).toBe(reloads ? String(NOW) : stored);
  });

  it("does not reload when session storage is unavailable", () => {
    const reload = vi.spyOn(page, "reload").mockImplementation(() => {});
    vi.spyOn(window, "sessionStorage", "get").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    expect(reloadForStaleChunk()).toBe(false);
    expect(reload).not.toHaveBeenCalled();
  });
});

function renderFailingRoute(error: unknown) {
  const router = createMemoryRouter(
    [
      {
        path: "/",
        lazy: async () => {
          throw error;
        },
        ErrorBoundary: withStaleChunkRecovery(),
      },
    ],
    { initialEntries: ["/"] },
  );
  return render(
    <ThemeProvider theme={theme}>
      <RouterProvider router={router} />
    </ThemeProvider>,
  );
}

describe("withStaleChunkRecovery", () => {
  it("reloads once for a chunk that cannot be loaded, showing nothing", async () => {
    const reload = vi.spyOn(page, "reload").mockImplementation(() => {});
    const { container } = renderFailingRoute(new TypeError("Importing a module script failed."));
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(1));
    expect(container.textContent).toBe("");
  });

  it("shows the prompt instead of reloading again within 30 s, and reloads on its button", async () => {
    const reload = vi.spyOn(page, "reload").mockImplementation(() => {});
    sessionStorage.setItem(LAST_RELOAD_KEY, String(NOW - 1000));
    renderFailingRoute(new TypeError("Failed to fetch dynamically imported module: /assets/update-x.js"));
    expect(await screen.findByText("A new version is available. Reload to continue.")).toBeTruthy();
    expect(reload).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: /Reload$/ }));
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it("shows the prompt at once when session storage is unavailable", async () => {
    const reload = vi.spyOn(page, "reload").mockImplementation(() => {});
    vi.spyOn(window, "sessionStorage", "get").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    renderFailingRoute(new TypeError("Importing a module script failed."));
    expect(await screen.findByText("A new version is available. Reload to continue.")).toBeTruthy();
    expect(reload).not.toHaveBeenCalled();
  });

  it("shows the standard error view for any other error", async () => {
    const reload = vi.spyOn(page, "reload").mockImplementation(() => {});
    renderFailingRoute(chained(6, "Importing a module script failed."));
    expect(await screen.findByText("Something went wrong!")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Show Error" }));
    expect(screen.getByText("wrapper 1")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Hide Error" }));
    expect(screen.queryByText("wrapper 1")).toBeNull();
    expect(reload).not.toHaveBeenCalled();
  });
});
