// The bundler turns an imported picture into its hashed address.
declare module '*.png' {
    const address: string;
    export default address;
}

declare module 'build:support-qr.svg' {
    const address: string;
    export default address;
}
