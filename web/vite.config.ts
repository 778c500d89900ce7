/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
// @ts-expect-error plain ES module without type declarations
import { BUILD_OUTPUT_DIR } from "./scripts/build-output.mjs";
// @ts-expect-error plain ES module without type declarations
import { webAssets } from "./scripts/web-assets.mjs";

// The shared script: component runtime, styling layer and our shared theme, components and command calls. It must
// not import anything from the main script, or the two chunks would import each other.
const SHARED_PACKAGES =
  /[\\/]node_modules[\\/](react|react-dom|scheduler|@emotion|stylis|@babel[\\/]runtime|hoist-non-react-statics|react-is)[\\/]/;

function sharedChunk(id: string): string | undefined {
  if (SHARED_PACKAGES.test(id)) return "invoke";
  if (id.startsWith("\0commonjsHelpers")) return "invoke";
  if (/[\\/]src[\\/]shared[\\/]/.test(id)) return "invoke";
  return undefined;
}

export default defineConfig(({ isSsrBuild }) => ({
  plugins: [react(), webAssets()],
  resolve: {
    alias: (isSsrBuild
      ? { "lottie-web": fileURLToPath(new URL("./src/app/lottie-server-stub.ts", import.meta.url)) }
      : {}) as Record<string, string>,
  },
  build: {
    outDir: `${BUILD_OUTPUT_DIR}/${isSsrBuild ? "server" : "client"}`,
    emptyOutDir: true,
    // The logo travels inside the main script.
    assetsInlineLimit: (file: string) => (file.endsWith("logo.png") ? true : undefined),
    chunkSizeWarningLimit: 1024,
    rollupOptions: isSsrBuild ? {} : { output: { manualChunks: sharedChunk } },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    setupFiles: ["src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}", "scripts/**/*.test.mjs"],
    restoreMocks: true,
  },
}));
