import { ThemeProvider } from "@emotion/react";
import { render } from "@testing-library/react";
import type { ReactElement } from "react";
import { theme } from "../shared/theme/theme";

export function renderWithTheme(ui: ReactElement) {
  return render(<ThemeProvider theme={theme}>{ui}</ThemeProvider>);
}
