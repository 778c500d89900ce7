import styled from "@emotion/styled";
import logo from "../assets/logo.png";

const Row = styled.div`
  width: 100%;
  display: flex;
  justify-content: center;
`;

export function Logo() {
  return (
    <Row>
      <img src={logo} width={362} height={180} alt="logo" />
    </Row>
  );
}
