// Where a web build writes: $BPH_WEB_OUT_DIR when set (the CMake build points it into its build tree, so the source
// tree stays clean), else web/dist. Builds land in client/ (the pages) and server/ (the prerender's, dropped after).
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const BUILD_OUTPUT_DIR = process.env.BPH_WEB_OUT_DIR
  ? resolve(process.env.BPH_WEB_OUT_DIR)
  : join(dirname(fileURLToPath(import.meta.url)), "..", "dist");
