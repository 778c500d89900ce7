import styled from "@emotion/styled";

export const SPACING_UNIT = 8;

export enum Spacing {
  None = 0,
  Quarter = 0.25,
  Half = 0.5,
  ThreeQuarters = 0.75,
  Single = 1,
  SingleAndAHalf = 1.5,
  Double = 2,
  DoubleAndHalf = 2.5,
  Triple = 3,
  Quadruple = 4,
  Quintuple = 5,
  Sextuple = 6,
  Septuple = 7,
  Octuple = 8,
  Nonuple = 9,
  Decuple = 10,
  Quindecuple = 15,
  Sexdecuple = 16,
  Septendecuple = 17,
  Octodecuple = 18,
  Novemdecuple = 19,
  Vigintuple = 20,
}

export const px = (size: Spacing) => `${size * SPACING_UNIT}px`;

export const VerticalSpacing = styled.div<{ size: Spacing; background?: string }>`
  margin-bottom: ${(p) => px(p.size)};
  ${(p) => (p.background ? `background-color: ${p.background};` : "")}
`;

export const HorizontalSpacing = styled.div<{ size: Spacing }>`
  margin-right: ${(p) => px(p.size)};
`;
