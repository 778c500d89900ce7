import { colors } from "./colors";

export interface AppTheme {
  fonts: { text: string; heading: string };
  buttons: {
    primary: { font: string; color: string; background: string; hover: string; pressed: string };
  };
}

declare module "@emotion/react" {
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  export interface Theme extends AppTheme {}
}

export function createTheme(overrides: Partial<AppTheme> = {}): AppTheme {
  return {
    fonts: { text: "Lato", heading: "ZonaPro" },
    buttons: {
      primary: {
        font: "Lato",
        color: colors.black,
        background: colors.yellow,
        hover: colors.orange,
        pressed: colors.dullOrange,
      },
    },
    ...overrides,
  };
}

export const theme = createTheme();
