import { ThemeProvider } from "@emotion/react";
import styled from "@emotion/styled";
import { Outlet, ScrollRestoration } from "react-router";
import { theme } from "../shared/theme/theme";

const Frame = styled.div`
  width: 100%;
  height: 100%;
  box-sizing: border-box;
`;

export function RootLayout() {
  return (
    <ThemeProvider theme={theme}>
      <Frame>
        <Outlet />
      </Frame>
      <ScrollRestoration />
    </ThemeProvider>
  );
}
