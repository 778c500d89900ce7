// @vitest-environment node
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { pinnedNodeVersion, requiredNodeRange, satisfies } from "./check-node.mjs";

describe("satisfies", () => {
  const range = "^20.11.1 || >=22";
  it.each([
    ["v18.19.0", false],
    ["v20.11.0", false],
    ["v20.11.1", true],
    ["v20.20.2", true],
    ["v21.7.3", false],
    ["v22.0.0", true],
    ["v24.1.0", true],
    ["20.12.0", true],
  ])("%s against ^20.11.1 || >=22: %s", (version, expected) => {
    expect(satisfies(version, range)).toBe(expected);
  });

  it("refuses range forms it cannot read rather than passing them", () => {
    expect(() => satisfies("v20.0.0", "~20.1.0")).toThrow(/unsupported version range "~20.1.0"/);
  });

  it("reads the range of this project's package.json, which it can evaluate", () => {
    const range = requiredNodeRange(fileURLToPath(new URL("../package.json", import.meta.url)));
    expect(() => satisfies(process.version, range)).not.toThrow();
  });

  it("says which file lacks the range", () => {
    const dir = mkdtempSync(join(tmpdir(), "check-node-"));
    writeFileSync(join(dir, "package.json"), "{}");
    expect(() => requiredNodeRange(join(dir, "package.json"))).toThrow(/names no "engines"."node" range/);
  });
});

describe("pinnedNodeVersion", () => {
  const packageJson = fileURLToPath(new URL("../package.json", import.meta.url));

  // Fails when the tests run on the machine's own Node.js: then the build may too, and a change that needs a newer
  // Node.js than the pinned one would pass here and break elsewhere.
  it("is the Node.js these tests run on", () => {
    expect(process.version).toBe(`v${pinnedNodeVersion(packageJson)}`);
  });

  it.each([
    ["a range", '{"devDependencies": {"node": "^22.0.0"}}'],
    ["no pin", '{"devDependencies": {}}'],
    ["no devDependencies", "{}"],
  ])("refuses %s", (_, text) => {
    const dir = mkdtempSync(join(tmpdir(), "check-node-"));
    writeFileSync(join(dir, "package.json"), text);
    expect(() => pinnedNodeVersion(join(dir, "package.json"))).toThrow(/pins no exact Node.js version/);
  });
});
