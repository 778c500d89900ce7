import js from "@eslint/js";
import { defineConfig, globalIgnores } from "eslint/config";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default defineConfig([
  // Build output (BPH_WEB_OUT_DIR normally points outside web/; dist/ is the default).
  globalIgnores(["dist/", "coverage/"]),
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}"],
    extends: [reactHooks.configs.flat.recommended],
    languageOptions: { globals: globals.browser },
  },
  // The build scripts, their tests and the configuration run under Node.
  {
    files: ["scripts/**", "brand/**", "*.config.{js,ts}"],
    languageOptions: { globals: globals.node },
  },
]);
