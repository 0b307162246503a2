import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The fonts are asked for at once, beside the script, instead of after the first layout has
// found text that needs them: the first paint then draws in the UI's own type, without a
// second layout when the font arrives.
function preloadFonts(): Plugin {
  return {
    name: "quorbel-preload-fonts",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const fonts = Object.keys(ctx.bundle ?? {}).filter((f) => f.endsWith(".woff2")).sort();
        return fonts.map((f) => ({
          tag: "link",
          attrs: { rel: "preload", href: `/${f}`, as: "font", type: "font/woff2", crossorigin: "" },
          injectTo: "head" as const,
        }));
      },
    },
  };
}

// The build is embedded into the program and served from memory under a strict content
// policy: one script, one style sheet and the font files, nothing inlined as a data URL
// and nothing copied from a public folder.
export default defineConfig({
  base: "/",
  publicDir: false,
  plugins: [preloadFonts()],
  esbuild: { jsx: "automatic" },
  build: {
    outDir: process.env.QUORBEL_UI_OUT ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    // The page is one script on purpose and is read from memory, not a network: the size
    // that matters is what the program carries, which the window layer's figures report.
    // The warning is kept for a script that grows well past today's 550 kB.
    chunkSizeWarningLimit: 700,
    rollupOptions: {
      output: { inlineDynamicImports: true },
      onwarn(warning, warn) {
        // The icon library marks its modules for server components; irrelevant here.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test-setup.ts"],
  },
});
