import { css, type Theme } from "@emotion/react";
import styled from "@emotion/styled";
import { colors } from "./colors";

export interface TextProps {
  color?: string;
  lineHeight?: string;
  align?: "left" | "center" | "right" | "justify";
}

type Weight = "regular" | "bold" | "black";

const sizes = { w1: "32px", w2: "24px", w3: "20px", w4: "16px", w5: "14px", w6: "12px" } as const;
type Size = keyof typeof sizes;

function weightOf(theme: Theme, weight: Weight) {
  const lato = theme.fonts.text === "Lato";
  if (weight === "bold") return lato ? "700" : "500";
  if (weight === "black") return lato ? "900" : "bold";
  return "400";
}

function textStyle(size: Size, weight: Weight) {
  return ({ theme, color, lineHeight, align }: TextProps & { theme: Theme }) => css`
    color: ${color ?? colors.black};
    font-feature-settings:
      "clig" off,
      "liga" off;
    text-rendering: optimizeLegibility;
    -webkit-font-smoothing: antialiased;
    font-family: ${size === "w1" ? theme.fonts.heading : theme.fonts.text};
    font-weight: ${size === "w1" ? "700" : weightOf(theme, weight)};
    font-style: normal;
    font-size: ${sizes[size]};
    line-height: ${lineHeight ?? "normal"};
    margin: 0;
    ${align ? `text-align: ${align};` : ""}
  `;
}

export const fonts = {
  w1: textStyle("w1", "regular"),
  w2: textStyle("w2", "regular"),
  w3: textStyle("w3", "regular"),
  w3Bold: textStyle("w3", "bold"),
  w3Black: textStyle("w3", "black"),
  w4: textStyle("w4", "regular"),
  w4Black: textStyle("w4", "black"),
  w5: textStyle("w5", "regular"),
  w5Bold: textStyle("w5", "bold"),
  w5Black: textStyle("w5", "black"),
  w6: textStyle("w6", "regular"),
  w6Black: textStyle("w6", "black"),
};

const forward = { shouldForwardProp: (prop: string) => !["color", "lineHeight", "align"].includes(prop) };

export const Headings = {
  W1: styled("h1", forward)<TextProps>(fonts.w1),
  W2: styled("h2", forward)<TextProps>(fonts.w2),
  W3Regular: styled("h3", forward)<TextProps>(fonts.w3),
  W3Bold: styled("h3", forward)<TextProps>(fonts.w3Bold),
  W3Black: styled("h3", forward)<TextProps>(fonts.w3Black),
  W4Regular: styled("h4", forward)<TextProps>(fonts.w4),
  W4Black: styled("h4", forward)<TextProps>(fonts.w4Black),
  W5Regular: styled("h5", forward)<TextProps>(fonts.w5),
  W5Bold: styled("h5", forward)<TextProps>(fonts.w5Bold),
  W5Black: styled("h5", forward)<TextProps>(fonts.w5Black),
};

export const Paragraph = {
  W4Regular: styled("p", forward)<TextProps>(fonts.w4),
  W4Black: styled("p", forward)<TextProps>(fonts.w4Black),
  W5Regular: styled("p", forward)<TextProps>(fonts.w5),
  W5Bold: styled("p", forward)<TextProps>(fonts.w5Bold),
  W5Black: styled("p", forward)<TextProps>(fonts.w5Black),
  W6Regular: styled("p", forward)<TextProps>(fonts.w6),
  W6Black: styled("p", forward)<TextProps>(fonts.w6Black),
};
