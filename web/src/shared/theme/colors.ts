export const colors = {
  black: "#222222",
  charcoal: "#4a4a4a",
  darkGrey: "#606060",
  lightGrey: "#959595",
  gunmetal: "#b5b5b5",
  platinum: "#ebebeb",
  offWhite: "#f3f3f3",
  white: "#ffffff",
  slate: "#1e3360",
  steel: "#58698d",
  yellow: "#f7c855",
  orange: "#F7B952",
  dullOrange: "#D78829",
  salesOrdersGreen: "#2b837e",
  error: "#CF3A23",
  errorLight: "#F3C7BF",
} as const;

export type ColorName = keyof typeof colors;
