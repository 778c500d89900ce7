import type { ComponentType } from "react";
import { Navigate, type RouteObject } from "react-router";
import { App } from "../features/home/App";
import { RootLayout } from "./RootLayout";
import { withStaleChunkRecovery } from "./stale-chunk";

// A route page loaded from its own chunk. A failed import is not rethrown from `lazy`: the router keeps such a route
// pending and then renders only the root layout, so the route's error view would never show. The route's loader
// throws the import error instead, which the router hands to the route's error view.
function lazyPage(load: () => Promise<ComponentType>): RouteObject["lazy"] {
  return async () => {
    try {
      return { Component: await load() };
    } catch (error) {
      return {
        loader: () => {
          throw error;
        },
      };
    }
  };
}

export const routes: RouteObject[] = [
  {
    id: "root",
    path: "/",
    element: <RootLayout />,
    children: [
      { id: "IndexRoute", index: true, element: <App />, ErrorBoundary: withStaleChunkRecovery() },
      {
        id: "DevelopmentMenuRoute",
        path: "development-menu",
        lazy: lazyPage(async () => (await import("../routes/development-menu")).DevelopmentMenuPage),
        ErrorBoundary: withStaleChunkRecovery(),
      },
      {
        id: "FailedAutoLoginRoute",
        path: "failed-auto-login",
        lazy: lazyPage(async () => (await import("../routes/failed-auto-login")).FailedAutoLoginPage),
        ErrorBoundary: withStaleChunkRecovery(),
      },
      {
        id: "UpdateRoute",
        path: "update",
        lazy: lazyPage(async () => (await import("../routes/update")).UpdatePage),
        ErrorBoundary: withStaleChunkRecovery(),
      },
      { path: "*", element: <Navigate to="/" replace /> },
    ],
  },
];
