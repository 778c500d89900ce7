import { Navigate, type RouteObject } from "react-router";
import { App } from "../features/home/App";
import { RootLayout } from "./RootLayout";
import { withStaleChunkRecovery } from "./stale-chunk";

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
        lazy: async () => ({ Component: (await import("../routes/development-menu")).DevelopmentMenuPage }),
        ErrorBoundary: withStaleChunkRecovery(),
      },
      {
        id: "FailedAutoLoginRoute",
        path: "failed-auto-login",
        lazy: async () => ({ Component: (await import("../routes/failed-auto-login")).FailedAutoLoginPage }),
        ErrorBoundary: withStaleChunkRecovery(),
      },
      {
        id: "UpdateRoute",
        path: "update",
        lazy: async () => ({ Component: (await import("../routes/update")).UpdatePage }),
        ErrorBoundary: withStaleChunkRecovery(),
      },
      { path: "*", element: <Navigate to="/" replace /> },
    ],
  },
];
