import { act } from "@testing-library/react";
import { hydrateRoot } from "react-dom/client";
import { createMemoryRouter, RouterProvider } from "react-router";
import { expect, it } from "vitest";
import { routes } from "./app/routes";
import { render } from "./entry-server";
import { FakeShell } from "./test/fake-shell";

it("prerenders the loading view of / and hydrates it without a mismatch", async () => {
  const html = await render("/");
  expect(html).toContain('alt="logo"');
  expect(html).toContain('role="progressbar"');

  const shell = new FakeShell()
    .on("get_auth_state", { loggedIn: true, isInitialLogin: false })
    .on("plugin:app|version", "3.11.22005");
  const container = document.createElement("div");
  container.innerHTML = html;
  document.body.appendChild(container);
  const errors: unknown[] = [];
  const root = await act(async () =>
    hydrateRoot(container, <RouterProvider router={createMemoryRouter(routes)} />, {
      onRecoverableError: (error) => errors.push(error),
    }),
  );
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
  expect(errors).toEqual([]);
  expect(container.textContent).toContain("Bravik Print Helper connected");
  expect(shell.callsOf("get_auth_state")).toHaveLength(1);
  act(() => root.unmount());
  container.remove();
});
