import styled from "@emotion/styled";
import type { ReactNode } from "react";
import { colors } from "../theme/colors";
import { fonts } from "../theme/typography";
import { Icon, type IconTypeV2 } from "./Icons";

const Link = styled.a<{ "aria-disabled"?: boolean }>`
  padding: 3.5px 4px;
  display: flex;
  flex-direction: row;
  align-items: center;
  gap: 4px;
  background: none;
  border: none;
  border-radius: 4px;
  cursor: pointer;
  text-decoration: none;
  color: ${colors.steel};
  &:hover {
    background-color: ${colors.offWhite};
  }
  &:active {
    color: ${colors.slate};
  }
  &[aria-disabled="true"] {
    cursor: not-allowed;
    opacity: 0.5;
  }
`;

const Label = styled.span`
  ${({ theme }) => fonts.w5({ theme, color: "inherit" })};
  white-space: nowrap;
`;

export function ActionButton({
  children,
  icon,
  onClick,
  disabled = false,
}: {
  children: ReactNode;
  icon?: IconTypeV2;
  onClick: () => void;
  disabled?: boolean;
}) {
  return (
    <Link
      role="button"
      tabIndex={0}
      aria-disabled={disabled}
      onClick={(e) => {
        e.preventDefault();
        if (!disabled) onClick();
      }}
    >
      {icon !== undefined && <Icon type={icon} size="small" />}
      <Label>{children}</Label>
    </Link>
  );
}
