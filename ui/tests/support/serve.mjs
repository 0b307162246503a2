// Serves the UI build as the shell does: exact paths only, the shell's content policy on
// every response, nothing else found. Keeps the list of requested paths.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { join, normalize, extname } from "node:path";

export const CSP = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";
const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
};

export async function serve(dist) {
  const requests = [];
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, "http://localhost").pathname;
    requests.push(path);
    const file = path === "/" ? "index.html" : normalize(path).replace(/^\/+/, "");
    const headers = { "Content-Security-Policy": CSP, "Cache-Control": "no-store" };
    if (file.startsWith("..") || !(extname(file) in MIME)) {
      res.writeHead(404, headers).end();
      return;
    }
    try {
      const body = await readFile(join(dist, file));
      res.writeHead(200, { ...headers, "Content-Type": MIME[extname(file)] }).end(body);
    } catch {
      res.writeHead(404, headers).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
