// Two Node.js versions matter here. The machine's own only runs npm ci, which installs the pinned one (the "node"
// package among the devDependencies, whose binary npm scripts find first on their PATH); the pinned one builds and
// tests the pages, so every machine builds with the same Node.js whatever its own. As a program this checks the
// running Node.js: against the "engines" range of package.json, before any package is installed (so it uses nothing
// but Node itself and must run on old versions too), or with --pinned against the pinned version. Silent with exit
// status 0 when it fits; otherwise one line on stderr and exit status 1.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

function parts(text) {
  return text.split(".").map((part) => Number(part));
}

function compare(a, b) {
  for (let i = 0; i < 3; i++) {
    const difference = (a[i] ?? 0) - (b[i] ?? 0);
    if (difference !== 0) return difference;
  }
  return 0;
}

// Only the forms the toolchain's own ranges need: "^X.Y.Z" and ">=X[.Y[.Z]]", joined by "||".
export function satisfies(version, range) {
  const current = parts(version.replace(/^v/, ""));
  return range.split("||").some((alternative) => {
    const match = alternative.trim().match(/^(\^|>=)(\d+(?:\.\d+){0,2})$/);
    if (!match) throw new Error(`unsupported version range "${alternative.trim()}" in "${range}"`);
    const bound = parts(match[2]);
    if (compare(current, bound) < 0) return false;
    return match[1] === ">=" || current[0] === bound[0];
  });
}

function readPackageJson(packageJsonPath) {
  return JSON.parse(readFileSync(packageJsonPath, "utf8"));
}

export function requiredNodeRange(packageJsonPath) {
  const range = readPackageJson(packageJsonPath).engines?.node;
  if (!range) throw new Error(`${packageJsonPath} names no "engines"."node" range`);
  return range;
}

export function pinnedNodeVersion(packageJsonPath) {
  const version = readPackageJson(packageJsonPath).devDependencies?.node;
  if (!/^\d+\.\d+\.\d+$/.test(version ?? "")) {
    throw new Error(`${packageJsonPath} pins no exact Node.js version ("devDependencies"."node": X.Y.Z)`);
  }
  return version;
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const packageJson = join(dirname(fileURLToPath(import.meta.url)), "..", "package.json");
  if (process.argv.includes("--pinned")) {
    const pinned = pinnedNodeVersion(packageJson);
    if (process.version !== `v${pinned}`) {
      console.error(
        `The web build runs on the pinned Node.js ${pinned} ("devDependencies" in web/package.json), not on ${process.version}: run it through npm (npm run build) after npm ci.`,
      );
      process.exit(1);
    }
  } else {
    const range = requiredNodeRange(packageJson);
    if (!satisfies(process.version, range)) {
      console.error(
        `Node.js ${process.version} cannot run npm ci for the web build, which needs Node.js ${range} ("engines" in web/package.json).`,
      );
      process.exit(1);
    }
  }
}
