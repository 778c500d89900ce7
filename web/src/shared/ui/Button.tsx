import { css, type Theme } from "@emotion/react";
import styled from "@emotion/styled";
import type { ComponentProps } from "react";
import { colors } from "../theme/colors";
import { fonts } from "../theme/typography";

export type ButtonVariant = "primary" | "destructive";

const base = (theme: Theme) => css`
  ${fonts.w5Black({ theme })};
  cursor: pointer;
  border-radius: 8px;
  border: none;
  height: 40px;
  padding: 0 16px;
  display: inline-flex;
  flex-direction: row;
  gap: 8px;
  align-items: center;
  justify-content: center;
  white-space: nowrap;
  background: none;
  &:disabled {
    opacity: 0.5;
    cursor: default;
  }
`;

const StyledButton = styled("button", { shouldForwardProp: (p) => p !== "variant" })<{ variant?: ButtonVariant }>(({
  theme,
  variant = "primary",
}) => {
  if (variant === "destructive") {
    return css`
      ${base(theme)};
      background-color: transparent;
      color: ${colors.error};
      border: 2px solid ${colors.error};
      &:hover:enabled {
        background-color: ${colors.errorLight};
      }
      &:hover:active:enabled {
        background-color: ${colors.error};
        color: ${colors.white};
      }
    `;
  }
  const primary = theme.buttons.primary;
  return css`
    ${base(theme)};
    font-family: ${primary.font};
    color: ${primary.color};
    background-color: ${primary.background};
    &:hover:enabled {
      background-color: ${primary.hover};
    }
    &:hover:active:enabled {
      background-color: ${primary.pressed};
    }
  `;
});

export function Button(props: ComponentProps<typeof StyledButton>) {
  return <StyledButton type="button" {...props} />;
}
