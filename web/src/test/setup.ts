import { cleanup } from "@testing-library/react";
import { afterEach, vi } from "vitest";

// The animation player needs a real renderer; the pages only need it to start and stop.
vi.mock("lottie-web", () => ({
  default: { loadAnimation: vi.fn(() => ({ destroy: vi.fn() })) },
}));

if (typeof window !== "undefined") {
  // jsdom has no layout; the router's scroll restoration only needs the call to exist.
  window.scrollTo = () => {};
}

afterEach(() => {
  if (typeof window === "undefined") return;
  cleanup();
  vi.restoreAllMocks();
  delete window.webkit;
  window.sessionStorage.clear();
});
