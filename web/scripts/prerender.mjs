// Writes the HTML of the root route into the built entry page, then drops the server build.
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const entryPage = join(web, "dist/client/index.html");
const serverDir = join(web, "dist/server");

const { render } = await import(pathToFileURL(join(serverDir, "entry-server.js")).href);
const html = await render("/");
const page = readFileSync(entryPage, "utf8");
const container = '<div id="root"></div>';
if (!page.includes(container)) throw new Error("the entry page has no empty root container");
const prerendered = page
  .replace(container, () => `<div id="root">${html}</div>`)
  .replaceAll('rel="modulepreload"', 'rel="modulepreload" fetchpriority="low"');
writeFileSync(entryPage, prerendered);
rmSync(serverDir, { recursive: true, force: true });
console.log(`prerendered / into ${entryPage} (${Buffer.byteLength(prerendered)} bytes)`);
