import { cleanup } from "@testing-library/react";
import { afterEach, vi } from "vitest";

// The animation player needs a real renderer; the pages only need it to start and stop.
vi.mock("lottie-web", () => ({
  default: { loadAnimation: vi.fn(() => ({ destroy: vi.fn() })) },
}));

afterEach(() => {
  if (typeof window === "undefined") return;
  cleanup();
  delete window.webkit;
  window.sessionStorage.clear();
});
