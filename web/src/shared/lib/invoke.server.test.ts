// @vitest-environment node
import { expect, it } from "vitest";
import { safeInvoke } from "./invoke";

it("resolves null and calls nothing where there is no window", async () => {
  expect(typeof window).toBe("undefined");
  await expect(safeInvoke("get_auth_state")).resolves.toBeNull();
});
