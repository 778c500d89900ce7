// Writes the HTML of the root route into the built entry page, then drops the server build.
import { readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { BUILD_OUTPUT_DIR } from "./build-output.mjs";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const entryPage = join(BUILD_OUTPUT_DIR, "client/index.html");
const serverDir = join(BUILD_OUTPUT_DIR, "server");

// The server build leaves its packages (React and the rest) to be imported at run time; outside web/ (a build tree)
// they are found only through a link to our node_modules.
symlinkSync(join(web, "node_modules"), join(serverDir, "node_modules"), "dir");
// Nor is the server build known to be an ES module there: without a package.json that says so, older Node.js releases
// (Debian 12's 18.20 among them) read its .js files as CommonJS and stop at the first import.
writeFileSync(join(serverDir, "package.json"), '{ "type": "module" }\n');

const { render } = await import(pathToFileURL(join(serverDir, "entry-server.js")).href);
const html = await render("/");
const page = readFileSync(entryPage, "utf8");
const container = '<div id="root"></div>';
if (!page.includes(container)) throw new Error("the entry page has no empty root container");
const mainScript = page.match(/<script type="module" crossorigin src="([^"]+)"><\/script>/);
if (!mainScript) throw new Error("the entry page loads no main script");
// Both scripts are preloaded at low priority: the module script tag itself stays the one that runs the page.
const prerendered = page
  .replace(container, () => `<div id="root">${html}</div>`)
  .replaceAll('rel="modulepreload"', 'rel="modulepreload" fetchpriority="low"')
  .replace(
    mainScript[0],
    () => `${mainScript[0]}\n    <link rel="modulepreload" fetchpriority="low" crossorigin href="${mainScript[1]}">`,
  );
writeFileSync(entryPage, prerendered);
rmSync(serverDir, { recursive: true, force: true });
console.log(`prerendered / into ${entryPage} (${Buffer.byteLength(prerendered)} bytes)`);
