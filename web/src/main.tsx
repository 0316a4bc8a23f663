import { render } from "preact"; render(<div>VIREO</div>, document.getElementById("app")!);
