import { createRoot, hydrateRoot } from "react-dom/client";
import { createBrowserRouter, RouterProvider } from "react-router";
import { routes } from "./app/routes";
import "./styles/index.css";

const router = createBrowserRouter(routes);
const container = document.getElementById("root")!;
const app = <RouterProvider router={router} />;

// The entry page is prerendered for "/" only; other routes start from an empty container.
if (window.location.pathname === "/" && container.firstElementChild) {
  hydrateRoot(container, app);
} else {
  container.replaceChildren();
  createRoot(container).render(app);
}
